-- Run once when the demo database file is created (Config/demo.xdc).
CREATE TABLE IF NOT EXISTS Samples (Date TEXT, Second INTEGER, Level REAL, Operator TEXT);
