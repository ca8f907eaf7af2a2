/* Compiled as C99: the public header must stand on its own in C, and the
 * four functions must link and work from a C program. */
#include <stdio.h>

#include "linerepair.h"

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
    return sizeof(Line2d) == 32 ? 0 : 1;
}
