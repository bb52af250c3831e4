// The consumer's own header of the same name: the library must never pick it up.
#pragma once
#error "a library header included the consumer's misc/misc_math.hpp"
