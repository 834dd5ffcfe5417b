// brim-brotli-pack IN OUT: compresses one file of the front-end with Brotli at the highest
// quality, for embedding into the executable. Run by the build, never by the application.
//
// OUT is written next to itself under a temporary name and renamed into place, so an
// interrupted build never leaves a truncated file that a later build would take as current.

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: brim-brotli-pack IN OUT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "brim-brotli-pack: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<unsigned char> output(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  std::size_t out_size = output.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), reinterpret_cast<const uint8_t*>(input.data()),
                             &out_size, output.data())) {
    std::fprintf(stderr, "brim-brotli-pack: cannot compress %s\n", argv[1]);
    return 1;
  }
  const std::string target = argv[2];
  const std::string temporary = target + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(out_size));
    out.close();
    if (!out) {
      std::fprintf(stderr, "brim-brotli-pack: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::perror("brim-brotli-pack: rename");
    return 1;
  }
  return 0;
}
