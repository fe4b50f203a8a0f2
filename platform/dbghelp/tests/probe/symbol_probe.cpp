// A library with debug information for the symbol tests: known functions on
// known lines, and a relay that calls back so that a stack can be taken through
// this library.

namespace probe {

namespace {

// The address it returns to lies inside its caller.
__attribute__((noinline)) void* Here() { return __builtin_extract_return_addr(__builtin_return_address(0)); }

} // namespace

struct Widget {
    int Compute(int x, void** inside) const;
    int base = 1;
};

constexpr int kComputeFirstLine = __LINE__ + 1;
__attribute__((noinline)) int Widget::Compute(int x, void** inside) const
{
    int const doubled = x * 2;
    *inside = Here();
    return doubled + base;
}
constexpr int kComputeLastLine = __LINE__ - 1;

struct Relay {
    __attribute__((noinline)) static int Forward(int (*callback)(void*), void* argument)
    {
        int const result = callback(argument);
        return result + 0 * base;
    }
    static int base;
};

int Relay::base = 0;

} // namespace probe

extern "C" {

__attribute__((visibility("default"))) int SymbolProbeRun(int x, void** inside)
{
    probe::Widget const widget;
    return widget.Compute(x, inside);
}

__attribute__((visibility("default"))) void SymbolProbeComputeLines(int* first, int* last)
{
    *first = probe::kComputeFirstLine;
    *last = probe::kComputeLastLine;
}

__attribute__((visibility("default"))) int SymbolProbeCall(int (*callback)(void*), void* argument)
{
    int const result = probe::Relay::Forward(callback, argument);
    return result;
}

}
