/* Compiled as C99: the public header must stand on its own in C, and the
 * functions must link and work from a C program, the status interface
 * included. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "linerepair.h"

static int count_calls(double fraction, void *user) {
    int *calls = (int *)user;
    ++*calls;
    return fraction < 0.0 || fraction > 1.0;
}

static int status_interface_works(void) {
    const Line2d lines[2] = {{0.0, 0.0, 10.0, 0.0}, {5.0, 2.0, 5.0, 10.0}};
    const Line2d nan_line[2] = {{0.0, 0.0, 10.0, 0.0}, {5.0, 2.0, NAN, 10.0}};
    linerepair_options options;
    linerepair_result result;
    int calls = 0;
    int ok;

    linerepair_options_init(&options);
    options.distance_threshold = 1.0;
    options.want_sources = 1;
    options.progress = count_calls;
    options.progress_user = &calls;
    ok = linerepair_repair(lines, 2, &options, &result) == LINEREPAIR_OK && result.count == 3 &&
         result.sources[2] == 0 && result.added == 1 && result.hidden == 0 && calls >= 2;
    linerepair_result_free(&result);
    linerepair_result_free(&result);

    ok = ok && linerepair_repair(nan_line, 2, &options, &result) == LINEREPAIR_INVALID_ARGUMENT &&
         result.lines == NULL && strcmp(result.message, "lines[1].x2 is NaN") == 0;
    linerepair_result_free(&result);
    linerepair_result_free(NULL);
    return ok;
}

int main(void) {
    const Line2d lines[2] = {{0.0, 0.0, 10.0, 0.0}, {5.0, 2.0, 5.0, 10.0}};
    RepairProcessor *processor = create_repair_processor();
    int32_t count = -1;
    Line2d *result = process_lines(processor, lines, 2, 1.0, &count, NULL);
    destroy_repair_processor(processor);
    /* The T-junction: the vertical end lands on the horizontal segment,
     * which is split there. */
    const int ok = result != NULL && count == 3 && result[2].x1 == 5.0 && result[2].y1 == 0.0;
    free_lines(result);
    free_lines(NULL);
    destroy_repair_processor(NULL);
    if (!ok) {
        fprintf(stderr, "unexpected result: count %d\n", (int)count);
        return 1;
    }
    /* This program and the library it runs against come from one build. */
    if (strcmp(linerepair_version(), LINEREPAIR_VERSION_STRING) != 0) {
        fprintf(stderr, "library version %s, header version %s\n", linerepair_version(),
                LINEREPAIR_VERSION_STRING);
        return 1;
    }
    if (!status_interface_works()) {
        fprintf(stderr, "the status interface gave an unexpected result\n");
        return 1;
    }
    return sizeof(Line2d) == 32 ? 0 : 1;
}
