// Entry of the web program; the role comes from the file name it was started by.
#include "entry/roles.hpp"
#include "platform/program_end.hpp"

// The process ends once its role is done, every thread the role left
// stopped first: nothing is destroyed under a thread still running.
int main(int argc, char** argv) { quorvel::platform::end_program(quorvel::entry::run_main(argc, argv)); }
