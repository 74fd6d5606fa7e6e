// Raw log writer tests.
#include <gtest/gtest.h>
