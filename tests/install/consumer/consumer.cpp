// Converts one folder through the installed library's exported entry and checks that the
// log names the slide and reports no error.
#include <pyravert/pyravert.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer SOURCE DEST\n");
    return 2;
  }
  Pyravert(argv[1], argv[2], 1, 0);
  std::ifstream log(std::string(argv[2]) + "/MVXTIFF.txt");
  std::stringstream text;
  text << log.rdbuf();
  const std::string s = text.str();
  if (s.find("from  ") == std::string::npos || s.find("error:") != std::string::npos) {
    std::fprintf(stderr, "consumer: the batch log shows no clean conversion:\n%s\n", s.c_str());
    return 1;
  }
  std::printf("consumer: converted\n");
  return 0;
}
