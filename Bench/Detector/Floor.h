// The memory floor of the analysis: read every byte of the frame once and
// write its half-resolution copy (every second byte of every second row).
#ifndef OLM_BENCH_FLOOR_H
#define OLM_BENCH_FLOOR_H

#include <cstdint>

// Returns the OR of the odd rows' bytes, so that no read can be left out.
// half holds (width / 2) * (height / 2) bytes.
uint8_t readFrameWriteHalf(const uint8_t* frame, int32_t width, int32_t height, uint8_t* half) noexcept;

#endif
