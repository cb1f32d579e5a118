// Placeholder translation unit for a library folder without modules yet.
