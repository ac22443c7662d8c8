// Decoding of event records.
#pragma once
