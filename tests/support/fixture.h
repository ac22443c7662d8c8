// Shared test fixtures.
#pragma once
