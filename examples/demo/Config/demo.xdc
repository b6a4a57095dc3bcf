; The demo database: an SQLite file in the Database folder, with its table made on first use.
[Connection]
Provider=SQLite
Database=demo.sqlite
InitScript=demo.sql
