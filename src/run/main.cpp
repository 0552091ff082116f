#include "run/run_program.h"
#include "textio/termination.h"

int main() {
    augprep::prepare_process();
    augprep::run_program();
}
