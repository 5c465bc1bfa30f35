#include "Quarnel/Sequence/SeqData.hpp"
