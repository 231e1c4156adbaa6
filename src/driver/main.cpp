// qorvex: finds tight clusters of genes in an expression matrix.
#include "driver/driver.h"

int main(int argc, char** argv) { return qorvex::runCommandLine(argc, argv); }
