// How the random library ends on a fault that the program's own calls never
// cause (a generator used before it was set up, arguments out of range): the
// message goes to standard error and the process ends with the given status
// through the normal exit path, so buffered output of open files is written
// out first. A host that must not be ended (the R package) builds with
// QORVEX_FATAL_THROWS, and the fault is then thrown as a GeneratorFault
// carrying the same message.
#pragma once

#include <stdexcept>
#include <string>

namespace qorvex {

class GeneratorFault : public std::runtime_error {
 public:
  GeneratorFault(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

namespace detail {
[[noreturn]] void endWithFault(const std::string& message, int status);
}  // namespace detail

}  // namespace qorvex
