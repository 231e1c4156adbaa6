// The ranks of qorvex-mpi. Every message goes out from rank 0 by broadcast,
// so all ranks follow the same path: a header saying what comes next (the
// matrix, the rounds of one k, or the end with rank 0's exit status), its
// data, and for rounds a gather of the labels to rank 0.
//
// Open MPI's blocking calls poll at full speed while they wait, so a rank
// waiting for the others (the serving ranks while rank 0 reads, decides and
// writes; every rank at the end of a k's rounds until the slowest is done)
// would keep a core busy. The waits that can be long are therefore made
// with nonblocking calls tested between short sleeps: the header, and a
// barrier before the gather of the labels. The transfers themselves (the
// matrix, the working rows, the labels) start only when every rank is
// there, and run blocking at full speed.
#include "mpi/distributed.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "qorvex/qorvex.h"

namespace qorvex::mpi {
namespace {

enum Command : std::int64_t { kMatrix = 1, kRounds = 2, kEnd = 3 };
constexpr int kHeaderLength = 10;
using Header = std::int64_t[kHeaderLength];

int rankOf() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int rankCount() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

[[noreturn]] void abortJob(const std::string& reason) {
  std::fprintf(stderr, "qorvex-mpi: rank %d: %s; ending the job\n", rankOf(), reason.c_str());
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::abort();  // MPI_Abort does not return
}

void broadcast(void* data, std::size_t count, MPI_Datatype type) {
  // In pieces below INT_MAX elements: MPI counts are int.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  int width = 0;
  MPI_Type_size(type, &width);
  char* bytes = static_cast<char*>(data);
  for (std::size_t done = 0; done < count; done += kPiece) {
    const std::size_t piece = std::min(kPiece, count - done);
    MPI_Bcast(bytes + done * static_cast<std::size_t>(width), static_cast<int>(piece), type, 0, MPI_COMM_WORLD);
  }
}

// Waits until `request` completes without holding a core: a few tests at
// once (an answer already on its way costs no sleep), then tests between
// sleeps that grow to a millisecond, so a long wait costs next to no CPU
// and its end is seen within about a millisecond.
void waitGently(MPI_Request& request) {
  int done = 0;
  for (int i = 0; i < 64 && done == 0; ++i) MPI_Test(&request, &done, MPI_STATUS_IGNORE);
  std::chrono::microseconds pause{20};
  while (done == 0) {
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::microseconds{1000});
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
  }
}

// The header of what comes next, from rank 0 to every rank.
void broadcastHeader(Header& header) {
  MPI_Request request;
  MPI_Ibcast(header, kHeaderLength, MPI_INT64_T, 0, MPI_COMM_WORLD, &request);
  waitGently(request);
}

// Returns once every rank has called it.
void meetEveryRank() {
  MPI_Request request;
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  waitGently(request);
}

// Rounds [first, last) of rank `rank` among `ranks`: consecutive blocks by index.
int blockStart(int rounds, int rank, int ranks) {
  return static_cast<int>(static_cast<std::int64_t>(rounds) * rank / ranks);
}

// The matrix as the serving ranks hold it, in the tool's own layout (0.0
// where a value is missing, int flags).
struct Matrix {
  int geneCount = 0;
  int sampleCount = 0;
  std::vector<double> values;
  std::vector<int> present;

  MatrixView view() const {
    MatrixView m;
    m.geneCount = geneCount;
    m.sampleCount = sampleCount;
    m.values = values;
    m.presentFlags = present;
    return m;
  }
};

void encodeJob(const RoundsJob& job, int geneCount, Header& header) {
  std::int64_t fraction = 0;
  std::memcpy(&fraction, &job.subSampFraction, sizeof fraction);
  const std::int64_t values[kHeaderLength] = {kRounds,   job.nclusters,  job.kmeansPasses,
                                              job.resampleRounds, job.seed1, job.seed2,
                                              job.firstRunRound, geneCount, fraction,
                                              job.plainEngine ? 0 : 1};
  std::memcpy(header, values, sizeof values);
}

RoundsJob decodeJob(const Header& header) {
  RoundsJob job;
  job.nclusters = static_cast<int>(header[1]);
  job.kmeansPasses = static_cast<int>(header[2]);
  job.resampleRounds = static_cast<int>(header[3]);
  job.seed1 = static_cast<std::int32_t>(header[4]);
  job.seed2 = static_cast<std::int32_t>(header[5]);
  job.firstRunRound = header[6];
  std::memcpy(&job.subSampFraction, &header[8], sizeof job.subSampFraction);
  job.plainEngine = header[9] == 0;
  return job;
}

// Gathers every rank's block of labels into `labels` on rank 0 (consecutive
// blocks land in round order). `mine` is this rank's block.
void gatherLabels(const std::vector<int>& mine, int rounds, int geneCount, std::span<int> labels) {
  const int ranks = rankCount();
  std::vector<int> counts(static_cast<std::size_t>(ranks)), offsets(static_cast<std::size_t>(ranks));
  for (int r = 0; r < ranks; ++r) {
    const std::int64_t first = blockStart(rounds, r, ranks);
    const std::int64_t last = blockStart(rounds, r + 1, ranks);
    counts[static_cast<std::size_t>(r)] = static_cast<int>((last - first) * geneCount);
    offsets[static_cast<std::size_t>(r)] = static_cast<int>(first * geneCount);
  }
  // The ranks end their rounds at different times: wait for the last one
  // gently, then gather at full speed.
  meetEveryRank();
  MPI_Gatherv(mine.data(), static_cast<int>(mine.size()), MPI_INT, labels.data(), counts.data(), offsets.data(),
              MPI_INT, 0, MPI_COMM_WORLD);
}

// For the tests of a failing rank: QORVEX_MPI_TEST_FAILURE=R makes rank R
// fail in its rounds with an error, R:kill makes it die there at once (as
// the system's out-of-memory killer or a crash would end it).
void failWhenTestAsks(int rank) {
  const char* asked = std::getenv("QORVEX_MPI_TEST_FAILURE");
  if (asked == nullptr) return;
  const std::string text = asked;
  const std::string number = text.substr(0, text.find(':'));
  if (number != std::to_string(rank)) return;
  if (text.size() > number.size() && text.substr(number.size()) == ":kill") std::raise(SIGKILL);
  throw std::runtime_error("failing in its rounds, as QORVEX_MPI_TEST_FAILURE asks");
}

// This rank's block of the rounds of `job`, run by `runBlock(first, last,
// labels)`. Errors are kept to be raised after the gather, so that no rank
// is left waiting in it.
template <class RunBlock>
std::vector<int> ownRounds(const RoundsJob& job, std::size_t geneCount, RunBlock runBlock,
                           std::exception_ptr& failure) {
  const int rank = rankOf();
  const int ranks = rankCount();
  const int first = blockStart(job.resampleRounds, rank, ranks);
  const int last = blockStart(job.resampleRounds, rank + 1, ranks);
  std::vector<int> mine;
  try {
    failWhenTestAsks(rank);
    mine.resize(static_cast<std::size_t>(last - first) * geneCount);
    runBlock(first, last, std::span<int>(mine));
  } catch (...) {
    failure = std::current_exception();
  }
  return mine;
}

// On rank 0: the rounds of one k, spread over the ranks.
class SpreadRounds final : public RoundRunner {
 public:
  void run(const RoundsJob& job, std::span<const int> workingRows, LocalRounds& here,
           std::span<int> labels) override {
    const std::size_t genes = workingRows.size();
    if (static_cast<std::int64_t>(job.resampleRounds) * static_cast<std::int64_t>(genes) > INT_MAX) {
      throw RoundStreamError(std::to_string(job.resampleRounds) + " rounds of " + std::to_string(genes) +
                             " genes are more labels than one gather of qorvex-mpi can hold (2^31 - 1)");
    }
    Header header;
    encodeJob(job, static_cast<int>(genes), header);
    broadcastHeader(header);
    broadcast(const_cast<int*>(workingRows.data()), genes, MPI_INT);
    std::exception_ptr failure;
    const std::vector<int> mine = ownRounds(
        job, genes, [&](int first, int last, std::span<int> block) { here.run(first, last, block); }, failure);
    gatherLabels(mine, job.resampleRounds, static_cast<int>(genes), labels);
    if (failure) std::rethrow_exception(failure);
  }
};

void sendEnd(int status) {
  Header header = {kEnd, status};
  broadcastHeader(header);
}

int leadRank(int argc, char** argv) {
  SpreadRounds spread;
  RunHooks hooks;
  hooks.runner = &spread;
  hooks.needsRoundStreams = true;
  hooks.programName = "qorvex-mpi";
  hooks.matrixRead = [](const ExpressionMatrix& matrix, const RunOptions& options) {
    // The threads of every rank: as rank 0 runs (--reference: one).
    Header header = {kMatrix, matrix.geneCount, matrix.sampleCount, options.reference ? 1 : options.threads};
    broadcastHeader(header);
    // Sent from the tool's own tables, without a copy.
    const std::size_t cells =
        static_cast<std::size_t>(matrix.geneCount) * static_cast<std::size_t>(matrix.sampleCount);
    if (cells > 0) {
      broadcast(const_cast<double*>(matrix.values.data()), cells, MPI_DOUBLE);
      broadcast(const_cast<int*>(matrix.present.data()), cells, MPI_INT);
    }
  };
  const int status = runCommandLine(argc, argv, hooks);
  sendEnd(status);
  return status;
}

// Every other rank: serves rounds until rank 0 says the run is over. The
// rounds run through the library's RoundWorker, which keeps the working set
// of the last k and rebuilds it only when rank 0's working genes change.
int servingRank() {
  Matrix x;
  std::unique_ptr<RoundWorker> worker;
  std::vector<int> fileRow;
  for (;;) {
    Header header = {};
    broadcastHeader(header);
    switch (header[0]) {
      case kEnd:
        return static_cast<int>(header[1]);
      case kMatrix: {
        x.geneCount = static_cast<int>(header[1]);
        x.sampleCount = static_cast<int>(header[2]);
        const std::size_t cells = static_cast<std::size_t>(x.geneCount) * static_cast<std::size_t>(x.sampleCount);
        x.values.assign(cells, 0.0);
        x.present.assign(cells, 0);
        if (cells > 0) {
          broadcast(x.values.data(), cells, MPI_DOUBLE);
          broadcast(x.present.data(), cells, MPI_INT);
        }
        worker = std::make_unique<RoundWorker>(x.view(), static_cast<int>(header[3]));
        break;
      }
      case kRounds: {
        if (!worker) abortJob("rounds asked for before the matrix arrived");
        const RoundsJob job = decodeJob(header);
        const int n = static_cast<int>(header[7]);
        fileRow.resize(static_cast<std::size_t>(n));
        broadcast(fileRow.data(), fileRow.size(), MPI_INT);
        std::exception_ptr failure;
        const std::vector<int> mine = ownRounds(
            job, fileRow.size(),
            [&](int first, int last, std::span<int> block) { worker->run(job, fileRow, first, last, block); },
            failure);
        if (failure) std::rethrow_exception(failure);
        gatherLabels(mine, job.resampleRounds, n, {});
        break;
      }
      default:
        abortJob("an unknown message from rank 0");
    }
  }
}

}  // namespace

int runRank(int argc, char** argv) {
  try {
    return rankOf() == 0 ? leadRank(argc, argv) : servingRank();
  } catch (const std::bad_alloc&) {
    abortJob("out of memory");
  } catch (const std::exception& error) {
    abortJob(error.what());
  } catch (...) {
    abortJob("an unknown failure");
  }
}

}  // namespace qorvex::mpi
