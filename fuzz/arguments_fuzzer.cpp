// libFuzzer program: conversion of the command-line arguments.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qorvex::fuzz::argumentsInput(data, size);
  return 0;
}
