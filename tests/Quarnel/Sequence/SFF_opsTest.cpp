#include <gtest/gtest.h>

#include "Quarnel/Sequence/SFF_ops.hpp"
