// The same from C++: the result owned by a unique_ptr that calls
// free_lines, and a refused input caught as the exception it is.
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include <linerepair.h>

int main() {
    const std::vector<Line2d> lines{{0.0, 0.0, 40.0, 0.0}, {41.5, 0.0, 41.5, 30.0}};
    std::int32_t count = 0;
    const std::unique_ptr<Line2d[], void (*)(Line2d *)> repaired(
        process_lines(nullptr, lines.data(), static_cast<std::int32_t>(lines.size()), 3.0, &count,
                      nullptr),
        free_lines);
    std::printf("%d segments\n", count);

    const std::vector<Line2d> bad{{0.0, NAN, 1.0, 1.0}};
    try {
        process_lines(nullptr, bad.data(), 1, 3.0, &count, nullptr);
    } catch (const std::invalid_argument &e) {
        std::printf("refused: %s\n", e.what());
        return 0;
    }
    return 1;
}
