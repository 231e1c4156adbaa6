// qorvex: finds tight clusters of genes in an expression matrix.
#include "driver/driver.h"

int main(int argc, char** argv) {
  qorvex::openStandardDescriptors();
  qorvex::installSignalHandlers();
  return qorvex::runCommandLine(argc, argv);
}
