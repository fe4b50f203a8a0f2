-- Version 37 reads the parameters of a record by a 32-bit id.
drop function dbo.get_ps(bigint);
drop function dbo.get_uaps(bigint);
create function dbo.get_ps(id integer) returns text
    language sql stable parallel safe as
$$select coalesce('<ps>' || string_agg('<p o="' || orderparam || '" t="'
                    || dbo.xml_attribute_text(coalesce(semantictype, '')) || '" v="'
                    || dbo.xml_attribute_text(value) || '"/>', '' order by orderparam) || '</ps>', '<ps/>')
    from dbo.replacementstring where eventlogrecid = id$$;
create function dbo.get_uaps(id integer) returns text
    language sql stable parallel safe as
$$select coalesce('<ps>' || string_agg('<p o="' || orderparam || '" t="'
                    || dbo.xml_attribute_text(coalesce(semantictype, '')) || '" v="'
                    || dbo.xml_attribute_text(value) || '"/>', '' order by orderparam) || '</ps>', '<ps/>')
    from dbo.uareplacementstring where uaid = id$$;
