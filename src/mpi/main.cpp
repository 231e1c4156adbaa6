// qorvex-mpi: the tool with the rounds of --round-streams spread over the
// ranks of an MPI job.
#include <mpi.h>

#include <cstdio>

#include "mpi/distributed.h"

int main(int argc, char** argv) {
  int provided = 0;
  // Only the main thread of each rank calls MPI; the rounds' threads never do.
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    std::fputs("qorvex-mpi: MPI could not be started\n", stderr);
    return 1;
  }
  const int status = qorvex::mpi::runRank(argc, argv);
  MPI_Finalize();
  return status;
}
