#include "support/run_objects.h"

#include "textio/connections.h"

namespace augprep::test {

namespace {

std::optional<RunObjects> objects;

void build() {
    objects.emplace();
    install_stops(objects->stops);
    attach_commit(objects->commit, objects->bar, objects->directory);
}

}  // namespace

RunObjects& run_objects() {
    if (!objects) build();
    return *objects;
}

void resume_after_stop() {
    reopen_connections_for_tests();
    objects.reset();
    build();
}

}  // namespace augprep::test
