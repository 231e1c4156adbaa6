// Small file and shell helpers for the tests that run the tool itself.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace qorvex::testfiles {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// `text` as one word for the shell, whatever it holds.
inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a program run by runIn gave.
struct RunResult {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the words `command` (each quoted for the shell) in `dir`, after the
// shell text `environment` (variable settings, may be empty), with an empty
// standard input and standard output and error sent to the files `out` and
// `err`, which are read back.
inline RunResult runIn(const std::filesystem::path& dir, const std::vector<std::string>& command,
                       const std::filesystem::path& out, const std::filesystem::path& err,
                       const std::string& environment = "") {
  std::string line = "cd ";
  line += quote(dir.string());
  line += " &&";
  if (!environment.empty()) {
    line += ' ';
    line += environment;
  }
  for (const std::string& word : command) {
    line += ' ';
    line += quote(word);
  }
  line += " </dev/null >";
  line += quote(out.string());
  line += " 2>";
  line += quote(err.string());
  const int raw = std::system(line.c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

}  // namespace qorvex::testfiles
