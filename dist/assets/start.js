// The stand-in start page: asks the native side for the version and for its reply to `ping`,
// through the command bridge, and shows both.
const bridge = window.brimvellion;

function show(id, text, failed) {
  const element = document.getElementById(id);
  element.textContent = text;
  element.classList.toggle("failed", Boolean(failed));
}

async function start() {
  if (!bridge) {
    show("ping", "the command bridge is missing", true);
    return;
  }
  try {
    show("version", await bridge.invoke("plugin:app|version"));
  } catch (error) {
    show("version", String(error), true);
  }
  try {
    show("ping", JSON.stringify(await bridge.invoke("ping")));
  } catch (error) {
    show("ping", String(error), true);
  }
  document.body.dataset.ready = "true";
}

start();
