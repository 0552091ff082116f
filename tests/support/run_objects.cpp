#include "support/run_objects.h"

#include "stop/termination.h"

namespace augprep::test {

RunObjects& run_objects() {
    static RunObjects objects;
    return objects;
}

void resume_after_stop() {
    forget_the_stop_for_tests();
    RunObjects& objects = run_objects();
    objects.commit.reset_for_tests();
    objects.units.emplace(objects.commit, objects.bar, objects.directory);
    objects.bar.lift_for_tests();
}

}  // namespace augprep::test
