/* Repairs the segments of a raw .lines file (32-byte little-endian Line2d
 * records) and writes them as CSV, plus the index-colour debug image.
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

    RepairProcessor *processor = create_repair_processor();
    int32_t out_count = 0;
    Line2d *repaired = process_lines(processor, lines, count, threshold, &out_count, debug_image);
    destroy_repair_processor(processor);
    free(lines);

    FILE *out = fopen(argv[2], "w");
    if (out == NULL) {
        perror(argv[2]);
        free_lines(repaired);
        return 1;
    }
    fprintf(out, "x1,y1,x2,y2\n");
    for (int32_t i = 0; i < out_count; ++i) {
        fprintf(out, "%.17g,%.17g,%.17g,%.17g\n", repaired[i].x1, repaired[i].y1, repaired[i].x2, repaired[i].y2);
    }
    free_lines(repaired);
    if (fclose(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    printf("%d segments in, %d out -> %s\n", count, out_count, argv[2]);
    return 0;
}
