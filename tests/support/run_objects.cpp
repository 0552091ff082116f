#include "support/run_objects.h"

#include "stop/termination.h"
#include "textio/connections.h"

namespace augprep::test {

RunObjects& run_objects() {
    static RunObjects objects;
    static const bool attached = [] {
        attach_commit(objects.commit, objects.bar, objects.directory);
        return true;
    }();
    (void)attached;
    return objects;
}

void resume_after_stop() {
    forget_the_stop_for_tests();
    RunObjects& objects = run_objects();
    objects.commit.reset_for_tests();
    reopen_connections_for_tests();
    objects.bar.lift_for_tests();
}

}  // namespace augprep::test
