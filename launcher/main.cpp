// `qel` on Linux: the application through the embedding interface, without a host channel, so
// every host call takes its fallback (window control through Qt, in-app notifications).

#include "qel_embedding.h"

#include <cstdio>

int main(int argc, char** argv)
{
    QelProject project{nullptr, nullptr, nullptr, argc - 1, argv + 1};
    QelEngine* engine = qel_engine_create(&project);
    if (!engine) {
        std::fprintf(stderr, "qel: the application could not be started\n");
        return 1;
    }
    const int code = qel_engine_run(engine);
    qel_engine_destroy(engine);
    return code;
}
