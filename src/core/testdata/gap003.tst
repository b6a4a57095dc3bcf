Gap three
GAP
0
1
;Sk|Sl
