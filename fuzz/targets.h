// The fuzzing entry points, shared by the libFuzzer programs and by the test
// that replays their corpus in every build. Each takes one input, drives the
// library with it and throws std::logic_error when the library breaks one of
// its promises; a crash or a sanitizer report is a finding as well.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorvex::fuzz {

// The bytes as an expression data file: read, checked, dumped and written
// as a result file, all in memory.
void dataFileInput(const std::uint8_t* data, std::size_t size);

// The bytes as command-line arguments, split at NUL bytes: number
// conversion, the ten parameters, the parameter tag and the five paths.
void argumentsInput(const std::uint8_t* data, std::size_t size);

// The bytes as a result file: parsed, summarised, turned into the label
// table and the page, all in memory.
void reportInput(const std::uint8_t* data, std::size_t size);

// The bytes, after a first byte choosing the options, as a converter input:
// read, prepared, written and read back by the tool's reader.
void convertInput(const std::uint8_t* data, std::size_t size);

}  // namespace qorvex::fuzz
