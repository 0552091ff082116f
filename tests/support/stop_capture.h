// Helpers for observing stops in-process.
#pragma once
