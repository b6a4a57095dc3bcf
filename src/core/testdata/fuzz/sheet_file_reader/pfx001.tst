Prefix
OTHER
0
1
;Sa|Sb
