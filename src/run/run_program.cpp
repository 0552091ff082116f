#include "run/run_program.h"

#include "run/grid_store.h"
#include "textio/connections.h"
#include "textio/record_writer.h"

namespace augprep {

namespace {
GridStore store;
}

void run_program() {
    write_text_record(CONSOLE_OUTPUT_CONNECTION, "WARNING,this program overwrites the original files");
    store.clear();
    orderly_stop();
}

}  // namespace augprep
