/* Repairs the segments of a raw .lines file (32-byte little-endian Line2d
 * records) and writes them as CSV, plus the index-colour debug image.
 * Uses the status interface, so bad input ends with its message and exit
 * status 1 instead of an uncaught exception.
 * Usage: repair_file INPUT.lines OUTPUT.csv [THRESHOLD] [DEBUG_IMAGE] */
#include <stdio.h>
#include <stdlib.h>

#include "linerepair.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s INPUT.lines OUTPUT.csv [THRESHOLD] [DEBUG_IMAGE]\n", argv[0]);
        return 2;
    }
    const double threshold = argc > 3 ? strtod(argv[3], NULL) : 3.0;
    const char *debug_image = argc > 4 ? argv[4] : NULL;

    FILE *in = fopen(argv[1], "rb");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    fseek(in, 0, SEEK_END);
    const long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    if (size < 0 || size % (long)sizeof(Line2d) != 0) {
        fprintf(stderr, "%s: size %ld is not a multiple of %zu bytes\n", argv[1], size, sizeof(Line2d));
        fclose(in);
        return 1;
    }
    const int32_t count = (int32_t)(size / (long)sizeof(Line2d));
    Line2d *lines = malloc((size_t)count * sizeof(Line2d) + 1);
    if (lines == NULL || fread(lines, sizeof(Line2d), (size_t)count, in) != (size_t)count) {
        fprintf(stderr, "%s: cannot read %d records\n", argv[1], count);
        free(lines);
        fclose(in);
        return 1;
    }
    fclose(in);

    linerepair_options options;
    linerepair_options_init(&options);
    options.distance_threshold = threshold;
    options.debug_image_path = debug_image;
    linerepair_result result;
    const linerepair_status status = linerepair_repair(lines, count, &options, &result);
    free(lines);
    if (status != LINEREPAIR_OK) {
        fprintf(stderr, "%s: %s (status %d)\n", argv[1], result.message, (int)status);
        return 1;
    }

    FILE *out = fopen(argv[2], "w");
    if (out == NULL) {
        perror(argv[2]);
        linerepair_result_free(&result);
        return 1;
    }
    fprintf(out, "x1,y1,x2,y2\n");
    for (int32_t i = 0; i < result.count; ++i) {
        const Line2d *l = &result.lines[i];
        fprintf(out, "%.17g,%.17g,%.17g,%.17g\n", l->x1, l->y1, l->x2, l->y2);
    }
    if (fclose(out) != 0) {
        perror(argv[2]);
        linerepair_result_free(&result);
        return 1;
    }
    printf("%d segments in, %d out (%d hidden, %d added by splits, %d passes) -> %s\n", count,
           result.count, result.hidden, result.added, result.passes, argv[2]);
    linerepair_result_free(&result);
    return 0;
}
