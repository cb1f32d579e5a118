// Entry of the web program; the role comes from the file name it was started by.
#include "entry/roles.hpp"

int main(int argc, char** argv) { return quorvel::entry::run_main(argc, argv); }
