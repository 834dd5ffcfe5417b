// The executable's entry: everything else starts in `run`.
#include <string>
#include <vector>

#include "shell/window/run.h"

int main(int argc, char** argv) { brim::shell::run(std::vector<std::string>(argv, argv + argc)); }
