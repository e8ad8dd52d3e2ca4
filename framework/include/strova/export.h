// Marks the C names a shared library exports.
#pragma once

#define STROVA_EXPORT __attribute__((visibility("default")))
