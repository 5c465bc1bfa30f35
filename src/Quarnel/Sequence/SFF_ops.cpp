#include "Quarnel/Sequence/SFF_ops.hpp"
