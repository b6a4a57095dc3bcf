Split
SPLIT
0
2
;Sx|Sabc||I7
|Sy||Sz|
