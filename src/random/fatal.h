// How the random library reports a fault that the program's own calls never
// cause (a generator used before it was set up, arguments out of range): a
// GeneratorFault carrying the routine's message and the exit status a
// program that ends on it should give (1, or 0 for a generator number out of
// range). The library never ends the process itself.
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
