// Replaced by the seismology helpers as they land.
