/*
 * Builds the run's objects once, installs their stops, and can replace the whole set after a stop.
 */
#include "support/run_objects.h"

namespace augprep::test {

namespace {

std::optional<RunObjects> objects;

void build() {
    objects.emplace();
    install_stops(objects->stops);
}

}  // namespace

RunObjects& run_objects() {
    if (!objects) build();
    return *objects;
}

void resume_after_stop() {
    objects.reset();
    build();
}

}  // namespace augprep::test
