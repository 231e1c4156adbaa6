// The Python extension qorvex._core: the library entry point on a numpy
// array. The Python package around it (qorvex/__init__.py) checks the
// arguments' types, handles DataFrames and builds the result object.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvex/qorvex.h"

namespace py = pybind11;

namespace {

// The Python name of each field the library may refuse.
std::string pythonName(const std::string& argument) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"wantedClusters", "wanted"},
      {"startK", "start_k"},
      {"maxK", "max_k"},
      {"togetherSlack", "together_slack"},
      {"matchThreshold", "match_threshold"},
      {"candidateLimit", "candidate_limit"},
      {"stableRunNeeded", "stable_run_needed"},
      {"resampleRounds", "resample_rounds"},
      {"subSampFraction", "sub_samp_fraction"},
      {"kmeansPasses", "kmeans_passes"},
      {"roundStreams", "round_streams"},
      {"geneCount", "values"},
      {"sampleCount", "values"},
      {"present", "values"},
  };
  for (const auto& [library, python] : kNames) {
    if (argument == library) return python;
  }
  return argument;
}

struct Found {
  std::vector<int> labels;  // 0: no tight cluster, i + 1: clusters[i]
  std::vector<std::vector<int>> clusters;
  std::vector<int> unclustered;
  std::vector<double> scores;  // one per gene, NaN in no tight cluster
  std::vector<std::string> lines;
  // The engine's warnings, each text once and in the order they came,
  // without the "warning: " they begin with: what the command line shows
  // after "qorvex: warning: ".
  std::vector<std::string> warnings;
};

// What the search says, seen from Python. It runs on the calling thread
// with the GIL released; each method that touches Python takes the GIL. A
// Python error (Ctrl-C, a failing progress writer) is left set on the
// thread and stops the search; it is raised once the search has unwound.
class PythonObserver final : public qorvex::SearchObserver {
 public:
  explicit PythonObserver(const std::function<void(const std::string&)>& onLine) : onLine_(onLine) {}

  void line(const std::string& text) override { show(text); }
  void screenOnly(const std::string& text) override { show(text); }
  void warning(const std::string& text) override {
    constexpr std::string_view kPrefix = "warning: ";
    const std::string shown = text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
    for (const std::string& seen : warnings_) {
      if (seen == shown) return;
    }
    warnings_.push_back(shown);
  }
  bool stopRequested() override {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) pythonError_ = true;
    return pythonError_;
  }

  bool pythonError() const { return pythonError_; }
  std::vector<std::string> takeWarnings() { return std::move(warnings_); }

 private:
  void show(const std::string& text) {
    if (!onLine_) return;
    py::gil_scoped_acquire gil;
    try {
      onLine_(text);
    } catch (py::error_already_set& error) {
      error.restore();
      pythonError_ = true;
      throw qorvex::Cancelled();
    }
  }

  const std::function<void(const std::string&)>& onLine_;
  bool pythonError_ = false;
  std::vector<std::string> warnings_;
};

// The shape of a values array as the library's view, without its values:
// two dimensions, each within the engine's counts.
qorvex::MatrixView shapeOf(const py::array& values) {
  if (values.ndim() != 2) {
    throw py::value_error("values must be a 2-D array (genes x samples), not " + std::to_string(values.ndim()) +
                          "-D");
  }
  constexpr auto kIntMax = static_cast<py::ssize_t>(std::numeric_limits<int>::max());
  if (values.shape(0) > kIntMax || values.shape(1) > kIntMax) {
    throw py::value_error("values has more genes or samples than the engine can count");
  }
  qorvex::MatrixView matrix;
  matrix.geneCount = static_cast<int>(values.shape(0));
  matrix.sampleCount = static_cast<int>(values.shape(1));
  return matrix;
}

// A float64 array as the library's view: read where it lies when its
// strides are whole values (C order, Fortran order, a transposed view),
// else copied to C order first into `copy`.
qorvex::MatrixView viewOf(const py::array_t<double, py::array::forcecast>& values, py::array_t<double>& copy) {
  qorvex::MatrixView matrix = shapeOf(values);
  const py::ssize_t item = static_cast<py::ssize_t>(sizeof(double));
  if (matrix.geneCount == 0 || matrix.sampleCount == 0) {
    matrix.values = {};
    return matrix;
  }
  // A dimension of one value has no stride to speak of.
  const py::ssize_t geneStride = matrix.geneCount == 1 ? item : values.strides(0);
  const py::ssize_t sampleStride = matrix.sampleCount == 1 ? item : values.strides(1);
  const bool readable = geneStride > 0 && sampleStride > 0 && geneStride % item == 0 && sampleStride % item == 0;
  if (!readable) {
    copy = py::array_t<double, py::array::c_style | py::array::forcecast>(values);
    matrix.values = {copy.data(), static_cast<std::size_t>(copy.size())};
    return matrix;
  }
  matrix.geneStride = geneStride / item;
  matrix.sampleStride = sampleStride / item;
  const std::size_t reach = static_cast<std::size_t>((matrix.geneCount - 1) * matrix.geneStride +
                                                     (matrix.sampleCount - 1) * matrix.sampleStride + 1);
  matrix.values = {values.data(), reach};
  return matrix;
}

Found run(const py::array_t<double, py::array::forcecast>& values, std::int64_t wanted, std::int64_t startK,
          std::int64_t maxK, double togetherSlack, double matchThreshold, std::int64_t candidateLimit,
          std::int64_t stableRunNeeded, std::int64_t resampleRounds, double subSampFraction,
          std::int64_t kmeansPasses, int threads, std::optional<std::int64_t> seed, bool roundStreams,
          bool reference, const std::function<void(const std::string&)>& onLine) {
  py::array_t<double> copy;
  const qorvex::MatrixView matrix = viewOf(values, copy);
  const qorvex::SearchParameters parameters{wanted,          startK,         maxK,          togetherSlack,
                                            matchThreshold,  candidateLimit, stableRunNeeded, resampleRounds,
                                            subSampFraction, kmeansPasses};
  qorvex::SearchOptions options;
  options.threads = threads;
  options.seed = seed;
  options.roundStreams = roundStreams;
  options.reference = reference;
  PythonObserver observer(onLine);
  options.observer = &observer;

  qorvex::SearchResult result;
  try {
    py::gil_scoped_release released;
    result = qorvex::findTightClusters(matrix, parameters, options);
  } catch (const qorvex::ArgumentError& error) {
    throw py::value_error(pythonName(error.argument()) + " " + error.reason());
  } catch (const qorvex::Cancelled&) {
    if (observer.pythonError() && PyErr_Occurred()) throw py::error_already_set();
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError,
                    ("the search of " + std::to_string(matrix.geneCount) + " genes with " +
                     std::to_string(resampleRounds) +
                     " rounds for each k ran out of memory; fewer resample_rounds need less")
                        .c_str());
    throw py::error_already_set();
  }

  Found found;
  found.labels.reserve(result.labels.size());
  for (int label : result.labels) {
    found.labels.push_back(label >= 0 && label < wanted ? label + 1 : 0);
  }
  found.clusters = std::move(result.clusters);
  found.unclustered = std::move(result.unclustered);
  found.scores = std::move(result.scores);
  found.lines = std::move(result.lines);
  found.warnings = observer.takeWarnings();
  return found;
}

// The converter's standardising step on a C-contiguous float64 array: the
// kept rows' values as a new (kept x samples) array, and the rows kept and
// dropped.
py::tuple standardize(const py::array_t<double, py::array::c_style | py::array::forcecast>& values) {
  qorvex::MatrixView matrix = shapeOf(values);
  matrix.values = {values.data(), static_cast<std::size_t>(values.size())};
  qorvex::StandardizedGenes genes;
  try {
    py::gil_scoped_release released;
    genes = qorvex::standardizeGenes(matrix);
  } catch (const qorvex::ArgumentError& error) {
    throw py::value_error(pythonName(error.argument()) + " " + error.reason());
  }
  py::array_t<double> standardized({static_cast<py::ssize_t>(genes.kept.size()), values.shape(1)});
  std::copy(genes.values.begin(), genes.values.end(), standardized.mutable_data());
  return py::make_tuple(standardized, genes.kept, genes.withoutSpread, genes.tooFewValues);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The tight-cluster engine (use the functions of the qorvex package).";
  py::register_exception<qorvex::Cancelled>(m, "Cancelled", PyExc_RuntimeError);
  py::class_<Found>(m, "Found")
      .def_readonly("labels", &Found::labels)
      .def_readonly("clusters", &Found::clusters)
      .def_readonly("unclustered", &Found::unclustered)
      .def_readonly("scores", &Found::scores)
      .def_readonly("lines", &Found::lines)
      .def_readonly("warnings", &Found::warnings);
  m.def("run", &run, py::arg("values"), py::arg("wanted"), py::arg("start_k"), py::arg("max_k"),
        py::arg("together_slack"), py::arg("match_threshold"), py::arg("candidate_limit"),
        py::arg("stable_run_needed"), py::arg("resample_rounds"), py::arg("sub_samp_fraction"),
        py::arg("kmeans_passes"), py::arg("threads"), py::arg("seed"), py::arg("round_streams"),
        py::arg("reference"), py::arg("on_line"),
        "Runs the search on a float64 array (read where it lies); labels 0 = no tight cluster.");
  m.def("standardize", &standardize, py::arg("values"),
        "The converter's --standardize on a float64 array: (values of the kept rows, kept, without spread, "
        "too few values).");
  m.attr("interface_version") = qorvex::kLibraryInterfaceVersion;
}
