/* The smallest C program against an installed linerepair: two segments
 * whose ends lie 1.5 px apart come back joined at one point. Exits 0 when
 * they do. */
#include <stdio.h>

#include <linerepair.h>

int main(void) {
    const Line2d lines[] = {{0.0, 0.0, 40.0, 0.0}, {41.5, 0.0, 41.5, 30.0}};
    RepairProcessor *processor = create_repair_processor();
    int32_t count = 0;
    Line2d *repaired = process_lines(processor, lines, 2, 3.0, &count, NULL);
    destroy_repair_processor(processor);

    int joined = 0;
    for (int32_t i = 0; i < count; ++i) {
        printf("(%g, %g) - (%g, %g)\n", repaired[i].x1, repaired[i].y1, repaired[i].x2, repaired[i].y2);
        for (int32_t j = 0; j < count; ++j) {
            if (i != j && repaired[i].x2 == repaired[j].x1 && repaired[i].y2 == repaired[j].y1) {
                joined = 1;
            }
        }
    }
    free_lines(repaired);
    printf("linerepair %s: %d segments, %s\n", LINEREPAIR_VERSION_STRING, count,
           joined ? "joined" : "NOT joined");
    return joined ? 0 : 1;
}
