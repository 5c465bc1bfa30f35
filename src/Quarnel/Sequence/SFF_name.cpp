#include "Quarnel/Sequence/SFF_name.hpp"
