// qorvex-mpi: one run of the tool spread over the processes of an MPI job.
// Rank 0 reads the command line and the data file, sends the matrix to the
// other ranks, makes every decision of the search and writes every file;
// the rounds of each k under --round-streams are divided among the ranks by
// index (consecutive blocks), and each rank sends its rounds' labels back.
// The files are those of a one-process --round-streams run.
#pragma once

namespace qorvex::mpi {

// Runs this process's part of the job (MPI already initialised) and returns
// its exit status: rank 0's status on every rank. A rank that fails ends
// the whole job with a message on standard error (MPI_Abort).
int runRank(int argc, char** argv);

}  // namespace qorvex::mpi
