/* A C99 program against an installed linerepair that uses the status
 * interface: it repairs the drawing named on the command line, then the
 * same drawing with a NaN in record 1, which must come back as
 * LINEREPAIR_INVALID_ARGUMENT with its message instead of ending the
 * process. Exits 0 when both do. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linerepair.h>

static Line2d *read_lines(const char *path, int32_t *count) {
    FILE *in = fopen(path, "rb");
    Line2d *lines = NULL;
    long size;
    if (in == NULL) {
        perror(path);
        return NULL;
    }
    if (fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 2 * (long)sizeof(Line2d) ||
        size % (long)sizeof(Line2d) != 0 || fseek(in, 0, SEEK_SET) != 0) {
        fprintf(stderr, "%s: not a file of two or more Line2d records\n", path);
        fclose(in);
        return NULL;
    }
    *count = (int32_t)(size / (long)sizeof(Line2d));
    lines = malloc((size_t)size);
    if (lines == NULL || fread(lines, sizeof(Line2d), (size_t)*count, in) != (size_t)*count) {
        fprintf(stderr, "%s: cannot read %d records\n", path, (int)*count);
        free(lines);
        lines = NULL;
    }
    fclose(in);
    return lines;
}

int main(int argc, char **argv) {
    int32_t count = 0;
    Line2d *lines;
    linerepair_options options;
    linerepair_result result;
    linerepair_status status;
    int ok;

    if (argc != 2) {
        fprintf(stderr, "usage: %s DRAWING.lines\n", argv[0]);
        return 2;
    }
    lines = read_lines(argv[1], &count);
    if (lines == NULL) {
        return 1;
    }
    linerepair_options_init(&options);
    options.want_sources = 1;

    status = linerepair_repair(lines, count, &options, &result);
    ok = status == LINEREPAIR_OK && result.count == count - result.hidden + result.added &&
         result.sources != NULL;
    printf("%d in, %d out, %d hidden, %d added, %d passes: %s\n", (int)count, (int)result.count,
           (int)result.hidden, (int)result.added, (int)result.passes,
           status == LINEREPAIR_OK ? "ok" : result.message);
    linerepair_result_free(&result);

    lines[1].x2 = NAN;
    status = linerepair_repair(lines, count, &options, &result);
    printf("with a NaN: status %d, \"%s\"\n", (int)status, result.message);
    ok = ok && status == LINEREPAIR_INVALID_ARGUMENT && result.lines == NULL &&
         strcmp(result.message, "lines[1].x2 is NaN") == 0;
    linerepair_result_free(&result);
    free(lines);
    return ok ? 0 : 1;
}
