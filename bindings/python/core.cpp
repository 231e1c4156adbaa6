// The Python extension qorvex._core: the library entry point on a numpy
// array. The Python package around it (qorvex/__init__.py) checks the
// arguments' types, handles DataFrames and builds the result object.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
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
  std::vector<std::string> lines;
  // The engine's warnings, each text once and in the order they came,
  // without the "warning: " they begin with: what the command line shows
  // after "qorvex: warning: ".
  std::vector<std::string> warnings;
};

// Keeps a warning of the engine unless the same text came before (the
// command line shows each once).
void keepWarning(std::vector<std::string>& kept, const std::string& text) {
  constexpr std::string_view kPrefix = "warning: ";
  const std::string shown = text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
  for (const std::string& seen : kept) {
    if (seen == shown) return;
  }
  kept.push_back(shown);
}

Found run(const py::array_t<double, py::array::c_style | py::array::forcecast>& values, std::int64_t wanted,
          std::int64_t startK, std::int64_t maxK, double togetherSlack, double matchThreshold,
          std::int64_t candidateLimit, std::int64_t stableRunNeeded, std::int64_t resampleRounds,
          double subSampFraction, std::int64_t kmeansPasses, int threads, std::optional<std::int64_t> seed,
          bool roundStreams, bool reference, const std::function<void(const std::string&)>& onLine) {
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
  matrix.values = {values.data(), static_cast<std::size_t>(values.size())};

  const qorvex::SearchParameters parameters{wanted,          startK,         maxK,          togetherSlack,
                                            matchThreshold,  candidateLimit, stableRunNeeded, resampleRounds,
                                            subSampFraction, kmeansPasses};
  qorvex::SearchOptions options;
  options.threads = threads;
  options.seed = seed;
  options.roundStreams = roundStreams;
  options.reference = reference;
  // Both hooks run on this thread with the GIL released around them. A
  // Python error (Ctrl-C, a failing progress writer) is left set on the
  // thread and stops the search; it is raised once the search has unwound.
  bool pythonError = false;
  options.stopRequested = [&pythonError] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) pythonError = true;
    return pythonError;
  };
  if (onLine) {
    options.onLine = [&pythonError, &onLine](const std::string& text) {
      py::gil_scoped_acquire gil;
      try {
        onLine(text);
      } catch (py::error_already_set& error) {
        error.restore();
        pythonError = true;
        throw qorvex::Cancelled();
      }
    };
  }

  // Runs with the GIL released and touches no Python object: the package
  // raises the warnings once the call has returned.
  std::vector<std::string> warnings;
  options.onWarning = [&warnings](const std::string& text) { keepWarning(warnings, text); };

  qorvex::SearchResult result;
  try {
    py::gil_scoped_release released;
    result = qorvex::findTightClusters(matrix, parameters, options);
  } catch (const qorvex::ArgumentError& error) {
    throw py::value_error(pythonName(error.argument()) + " " + error.reason());
  } catch (const qorvex::Cancelled&) {
    if (pythonError && PyErr_Occurred()) throw py::error_already_set();
    throw;
  }

  Found found;
  found.labels.reserve(result.labels.size());
  for (int label : result.labels) {
    found.labels.push_back(label >= 0 && label < wanted ? label + 1 : 0);
  }
  found.clusters = std::move(result.clusters);
  found.unclustered = std::move(result.unclustered);
  found.lines = std::move(result.lines);
  found.warnings = std::move(warnings);
  return found;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The tight-cluster engine (use the functions of the qorvex package).";
  py::register_exception<qorvex::Cancelled>(m, "Cancelled", PyExc_RuntimeError);
  py::class_<Found>(m, "Found")
      .def_readonly("labels", &Found::labels)
      .def_readonly("clusters", &Found::clusters)
      .def_readonly("unclustered", &Found::unclustered)
      .def_readonly("lines", &Found::lines)
      .def_readonly("warnings", &Found::warnings);
  m.def("run", &run, py::arg("values"), py::arg("wanted"), py::arg("start_k"), py::arg("max_k"),
        py::arg("together_slack"), py::arg("match_threshold"), py::arg("candidate_limit"),
        py::arg("stable_run_needed"), py::arg("resample_rounds"), py::arg("sub_samp_fraction"),
        py::arg("kmeans_passes"), py::arg("threads"), py::arg("seed"), py::arg("round_streams"),
        py::arg("reference"), py::arg("on_line"),
        "Runs the search on a C-contiguous float64 array; labels 0 = no tight cluster.");
  m.attr("interface_version") = qorvex::kLibraryInterfaceVersion;
}
