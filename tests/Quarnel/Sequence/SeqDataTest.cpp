#include <gtest/gtest.h>

#include "Quarnel/Sequence/SeqData.hpp"
