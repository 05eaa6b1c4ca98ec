// Shows the process's ANSI code page and what it makes of two characters, the way a host's
// narrow path strings reach our DLLs:
//   codepage_check EXPECTED        (1252 or 936)
// Exits 0 when GetACP() is EXPECTED and U+00E9 and U+4E2D come out in the ANSI code page as
// that code page writes them (1252: E9 and none; 936: A8 A6 and D6 D0), 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The character in the ANSI code page, as hex bytes, or "none" when it has no form there.
std::string ansiBytes(wchar_t character) {
  char out[8];
  BOOL usedDefault = FALSE;
  int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &character, 1, out, sizeof out,
                                   nullptr, &usedDefault);
  if (length <= 0 || usedDefault) return "none";
  std::string hex;
  for (int i = 0; i < length; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", static_cast<unsigned char>(out[i]));
    hex += byte;
  }
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: codepage_check 1252|936\n");
    return 2;
  }
  const unsigned expected = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  struct Case {
    unsigned codepage;
    const char* eAcute;
    const char* zhong;
  };
  const Case cases[] = {{1252, "E9", "none"}, {936, "A8 A6", "D6 D0"}};
  const Case* want = nullptr;
  for (const Case& c : cases) {
    if (c.codepage == expected) want = &c;
  }
  if (want == nullptr) {
    std::fprintf(stderr, "codepage_check: no table for code page %u\n", expected);
    return 2;
  }
  const unsigned acp = GetACP();
  const std::string eAcute = ansiBytes(L'\u00e9');
  const std::string zhong = ansiBytes(L'\u4e2d');
  std::printf("ANSI code page %u, OEM code page %u; U+00E9: %s; U+4E2D: %s\n", acp, GetOEMCP(),
              eAcute.c_str(), zhong.c_str());
  if (acp != expected || eAcute != want->eAcute || zhong != want->zhong) {
    std::fprintf(stderr, "codepage_check: expected code page %u (U+00E9: %s; U+4E2D: %s)\n",
                 want->codepage, want->eAcute, want->zhong);
    return 1;
  }
  return 0;
}
