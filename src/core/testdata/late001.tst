Late
LATE
0
1
Sfirst
Ssecond
skipped
also skipped
Sbody|Sx
