// The texts the tool shows about itself.
#pragma once

namespace qorvex {

#ifdef QORVEX_VERSION
// QORVEX_VERSION has to expand to a string literal, quotes included, because it initialises a
// const char*; a bare 1.2 would not compile. Every source file that includes this header must see
// the same definition, since an inline variable is one object for the whole program.
inline constexpr const char* kVersion = QORVEX_VERSION;
#else
// A build that doesn't define the macro still gets a non-null string, so code that prints kVersion
// needs no special case.
inline constexpr const char* kVersion = "unknown";
#endif

// The adjacent literals join into one string, so each line needs its own \n and a missing one
// would run two lines together. The twelve arguments stand here a second time, with the numbers
// and order of kHelpText; adding, moving or renaming one means editing the synopsis and the
// numbered list in both texts. The synopsis leaves out --help and --version, which is why the last
// line points to the longer text.
inline constexpr const char* kUsageText =
    "usage: qorvex [--threads N] [--no-progress] [--reference] PREFIX DATAFILE\n"
    "              wantedClusters startK maxK\n"
    "              togetherSlack matchThreshold candidateLimit stableRunNeeded\n"
    "              resampleRounds subSampFraction kmeansPasses\n"
    "All twelve positional arguments are needed, in this order:\n"
    "   1 PREFIX           put in front of every file name (end a directory with '/')\n"
    "   2 DATAFILE         the expression data file, read from PREFIX + DATAFILE\n"
    "   3 wantedClusters   number of tight clusters to look for\n"
    "   4 startK           first number of k-means clusters\n"
    "   5 maxK             last number of k-means clusters\n"
    "   6 togetherSlack    tolerance on the co-membership share\n"
    "   7 matchThreshold   overlap a candidate must exceed at the next k\n"
    "   8 candidateLimit   number of largest candidates kept for each k\n"
    "   9 stableRunNeeded  number of consecutive k a candidate must persist over\n"
    "  10 resampleRounds   number of subsamples drawn for each k\n"
    "  11 subSampFraction  fraction of the remaining genes in each subsample (at most 1)\n"
    "  12 kmeansPasses     random-start passes of k-means on each subsample\n"
    "Run 'qorvex --help' for more.\n";

// The example at the end ties the parts together and has to be worked out again when the file
// naming or the argument order changes. Arguments 3 to 12 of that command are 3 10 15 0.1 0.7 5 3
// 100 0.7 1; joined by '_' they form TAG, and PREFIX "examples/" goes in front without a
// separator, giving examples/qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt. As TAG holds the arguments
// as typed, 0.7 and 0.70 name different files. The names listed without TAG are the same for every
// run with one PREFIX. Defaults, bracketed values and exit statuses are plain text that nothing
// here checks.
inline constexpr const char* kHelpText =
    "qorvex: finds tight clusters of genes in an expression matrix.\n"
    "\n"
    "usage: qorvex [OPTIONS] PREFIX DATAFILE wantedClusters startK maxK togetherSlack\n"
    "              matchThreshold candidateLimit stableRunNeeded resampleRounds\n"
    "              subSampFraction kmeansPasses\n"
    "\n"
    "A tight cluster is a group of genes that land in the same k-means cluster in\n"
    "(almost) every one of many random subsamples of the genes, and that stay\n"
    "together while k grows. Clusters are found one after another; each one found\n"
    "is removed before the next is sought.\n"
    "\n"
    "Arguments, all twelve needed, in this order (typical values in brackets):\n"
    "   1 PREFIX           put in front of every file name, by plain joining: a\n"
    "                      directory must end with '/'; '' is the current directory\n"
    "   2 DATAFILE         the expression data file (read from PREFIX + DATAFILE)\n"
    "   3 wantedClusters   number of tight clusters to look for [5-20]\n"
    "   4 startK           first number of k-means clusters tried [10-20]\n"
    "   5 maxK             last number of k-means clusters tried [startK + 10]\n"
    "   6 togetherSlack    tolerance on the share of rounds two genes are together\n"
    "                      when candidates are grown and trimmed [0.1]\n"
    "   7 matchThreshold   overlap (Jaccard) a candidate must exceed to count as the\n"
    "                      same candidate at the next k [0.7]\n"
    "   8 candidateLimit   number of largest candidates kept for each k [5]\n"
    "   9 stableRunNeeded  number of consecutive k a candidate must persist over [3]\n"
    "  10 resampleRounds   number of subsamples drawn for each k [100]\n"
    "  11 subSampFraction  fraction of the remaining genes in each subsample, at\n"
    "                      most 1 [0.7]\n"
    "  12 kmeansPasses     random-start passes of k-means on each subsample [1-3]\n"
    "\n"
    "Options (only before the positional arguments; a command line of exactly\n"
    "twelve arguments never holds options):\n"
    "  --threads N    use N threads (default: every available core); the results\n"
    "                 are the same for every N\n"
    "  --no-progress  draw no progress line on standard error\n"
    "  --reference    use the straightforward engine (a dense table of pair counts,\n"
    "                 plain k-means and scalar distances, one thread): the same\n"
    "                 results, far slower and n x n memory; for checking\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Files of a run (TAG is arguments 3 to 12 as typed, joined by '_'):\n"
    "  PREFIX + DATAFILE            the expression data, read only\n"
    "  PREFIX + qorvex_TAG.txt      the result: every gene grouped by tight cluster,\n"
    "                               the genes of no tight cluster in the last group\n"
    "  PREFIX + temp_clust.txt      the clusters found so far, grown during the run\n"
    "  PREFIX + temp_log_TAG.txt    the progress lines of the run\n"
    "  PREFIX + temp_confirmData.txt  the matrix as read, to check the reading\n"
    "Groups in the cluster files end with three lines NONE.\n"
    "\n"
    "Example:\n"
    "  qorvex examples/ golub.txt 3 10 15 0.1 0.7 5 3 100 0.7 1\n"
    "writes examples/qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt\n"
    "\n"
    "Exit status: 0 after a complete run, 1 when a file could not be read or\n"
    "written or the data is unusable, 2 when the command line is wrong.\n";

}  // namespace qorvex
