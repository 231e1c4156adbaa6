// The add throughput of one core, measured: the yardstick of the
// benchmark's "share of the machine's limit".
#pragma once

struct AddThroughput {
  double laneAddsPerSecond = 0.0;  // double-precision additions per second, all lanes counted
  int lanes = 1;                   // lanes of the vectors used (those of the engine's kernel)
};

// Runs a loop of independent vector additions, as wide as the engine's
// distance kernel, on the calling thread; the best of several timed trials.
AddThroughput measureAddThroughput();
