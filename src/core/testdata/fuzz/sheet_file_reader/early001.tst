Early
EARLY
0
1
Sfirst
Ssecond
;Sbody|Sx
