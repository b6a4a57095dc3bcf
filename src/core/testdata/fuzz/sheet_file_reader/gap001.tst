Gap one
GAP
0
1
;Sg|Sh
